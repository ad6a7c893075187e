#pragma once
// The plug-in's interface class: its initialisation builds the agent's
// configuration and starts the worker; its destruction stops the worker.
#include <memory>

#include "framework/intfcom.h"
#include "platform/xmldoc.h"

namespace plugin {

class WorkerStop;

class TPlimoX : public intfcom::tInterfaceCommon {
 public:
  TPlimoX(intfcom::tInterfaceClass cls, int32_t aNumber);
  ~TPlimoX() override;
  mv8::tInterfaceError Initialize() override;

  // Builds the agent's configuration document from the host's parameters.
  platform::IXmlDocumentPtr fillConfigXMLs();

 private:
  std::shared_ptr<WorkerStop> fThread;
};

intfcom::tInterfaceClass TPlimoXClass();

}  // namespace plugin
