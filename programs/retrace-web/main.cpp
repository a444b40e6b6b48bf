// retrace in a web page: the show on the browser back end.
#include "app/program.hpp"
#include "platform/web/web_backend.hpp"

int main() { return retrace::platform::RunWeb(&retrace::ProgramMain); }
