#pragma once
// Calls through a bare function pointer with exact registers and stack, as a
// foreign caller would, and measures what the callee did with the stack.
#include <cstdint>
#include <vector>

namespace hoststub {

struct AbiResult {
  uint32_t eax = 0;
  uint32_t edx = 0;
  int32_t stackRemoved = 0;  // bytes the callee took off the stack on return
};

// Register convention: EAX, EDX, ECX loaded, then the further arguments
// pushed in the order given (left to right), the last nearest the return address.
AbiResult callReg(const void* fn, uint32_t eax, uint32_t edx, uint32_t ecx,
                  const std::vector<uint32_t>& pushedLeftToRight = {});

// Standard Windows convention: the arguments pushed right to left, so the
// first lies nearest the return address. Registers hold nothing meaningful.
AbiResult callStd(const void* fn, const std::vector<uint32_t>& argsLeftToRight);

}  // namespace hoststub
