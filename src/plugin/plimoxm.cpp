#include "plugin/plimoxm.h"

#include "plugin/configdoc.h"
#include "plugin/plimoxthread.h"

namespace plugin {

TPlimoX::TPlimoX(intfcom::tInterfaceClass cls, int32_t aNumber)
    : tInterfaceCommon(cls, aNumber, intfcom::HostInterfaces::CommonAndServer) {}

TPlimoX::~TPlimoX() {
  // The stop state outlives the worker, so this is safe whenever it runs.
  if (fThread && !fThread->ended()) fThread->killSelfAndChild();
}

mv8::tInterfaceError TPlimoX::Initialize() {
  try {
    platform::IXmlDocumentPtr doc = fillConfigXMLs();
    fThread = TPlimoXThread::CreateWithConfig(std::move(doc));
    return mv8::ierOk;
  } catch (...) {
    // The host learns only the code; nothing is kept of the failure.
    return mv8::ierException;
  }
}

platform::IXmlDocumentPtr TPlimoX::fillConfigXMLs() {
  return buildConfigDocument({
      [](const char* name) { return GetStrSysParameter(0, name, ""); },
      [this](int32_t number) { return GetStrOwnParameter(number, ""); },
  });
}

intfcom::tInterfaceClass TPlimoXClass() {
  static const intfcom::tInterfaceClassOf<TPlimoX> cls;
  return &cls;
}

}  // namespace plugin
