// Negative control: MSG_NOSIGNAL outside its #ifdef must fail under the poison.
#include <sys/socket.h>

long sendQuietly(int fd, const char* data, unsigned long size) {
  return send(fd, data, size, MSG_NOSIGNAL);
}
