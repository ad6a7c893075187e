#pragma once
// The search for the next line end (LF or CR) in a chunk of output.
namespace platform {

// The first LF or CR in [p, end), or end; reads no byte outside the range.
// SSE2 where the processor has it, chosen at the first call.
const char* findLineEnd(const char* p, const char* end);

// The two searches findLineEnd chooses between, for tests and the bench; the
// second only where processorHasSse2().
const char* findLineEndPortable(const char* p, const char* end);
const char* findLineEndSse2(const char* p, const char* end);
bool processorHasSse2();

}  // namespace platform
