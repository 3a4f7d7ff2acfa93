// Negative control: a /proc path, which the shared-source scan must find.
const char* selfExecutable = "/proc/self/exe";
