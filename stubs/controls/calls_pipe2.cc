// Negative control: a darwin source that calls a Linux-only function. It
// compiles against the host's headers and must fail under the poison.
#include <fcntl.h>
#include <unistd.h>

int openPipe(int ends[2]) { return pipe2(ends, O_CLOEXEC); }
