#include "abicall.h"

#include <vector>

namespace {

struct AbiFrame {
  const void* fn;           // 0
  uint32_t eax, edx, ecx;   // 4, 8, 12
  const uint32_t* words;    // 16: pushed from the first to the last
  uint32_t count;           // 20
  uint32_t outEax, outEdx;  // 24, 28
  int32_t removed;          // 32
};

}  // namespace

// cdecl: void hoststub_abiCall(AbiFrame*). ESP is measured right before the
// call and right after it; our own frame is restored from EBP afterwards, so
// a callee that removes the wrong amount cannot corrupt it.
extern "C" void hoststub_abiCall(AbiFrame* frame);
asm(R"(
    .text
    .globl _hoststub_abiCall
    .def _hoststub_abiCall; .scl 2; .type 32; .endef
_hoststub_abiCall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %ebx
    movl 16(%ebx), %esi
    movl 20(%ebx), %ecx
    xorl %edi, %edi
1:  cmpl %ecx, %edi
    jae 2f
    pushl (%esi,%edi,4)
    incl %edi
    jmp 1b
2:  movl %esp, %esi
    movl 4(%ebx), %eax
    movl 8(%ebx), %edx
    movl 12(%ebx), %ecx
    call *(%ebx)
    movl %eax, 24(%ebx)
    movl %edx, 28(%ebx)
    movl %esp, %eax
    subl %esi, %eax
    movl %eax, 32(%ebx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace hoststub {

namespace {

AbiResult run(const void* fn, uint32_t eax, uint32_t edx, uint32_t ecx,
              const std::vector<uint32_t>& pushOrder) {
  AbiFrame f{fn, eax, edx, ecx, pushOrder.data(), static_cast<uint32_t>(pushOrder.size()), 0, 0, 0};
  hoststub_abiCall(&f);
  return {f.outEax, f.outEdx, f.removed};
}

}  // namespace

AbiResult callReg(const void* fn, uint32_t eax, uint32_t edx, uint32_t ecx,
                  const std::vector<uint32_t>& pushedLeftToRight) {
  return run(fn, eax, edx, ecx, pushedLeftToRight);
}

AbiResult callStd(const void* fn, const std::vector<uint32_t>& argsLeftToRight) {
  return run(fn, 0, 0, 0, std::vector<uint32_t>(argsLeftToRight.rbegin(), argsLeftToRight.rend()));
}

}  // namespace hoststub
