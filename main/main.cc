// The helper daemon's entry point.
#include "main/config.h"

int main() {
  quillmere::setConfiguration();
  return 0;
}
