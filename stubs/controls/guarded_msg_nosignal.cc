// Positive control: MSG_NOSIGNAL behind its #ifdef must pass under the poison.
#include <sys/socket.h>

long sendQuietly(int fd, const char* data, unsigned long size) {
#ifdef MSG_NOSIGNAL
  return send(fd, data, size, MSG_NOSIGNAL);
#else
  return send(fd, data, size, 0);
#endif
}
