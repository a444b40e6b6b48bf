/* A stand-in for ffmpeg in the Windows capture's tests (no Windows ffmpeg here). Given
 * "pipe:0" it reads its standard input to the end and writes "pictures BYTES" to the file its
 * last argument names ("file:NAME"); otherwise it copies its first "-i file:NAME" input there.
 * With RETRACE_FAKE_ENCODER_FAIL set it writes a line to standard error and exits with 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <io.h>

static const char* FileName(const char* argument) {
  return strncmp(argument, "file:", 5) == 0 ? argument + 5 : argument;
}

int main(int argc, char** argv) {
  if (getenv("RETRACE_FAKE_ENCODER_FAIL")) {
    fprintf(stderr, "first line\nfake encoder: refused\n");
    return 1;
  }
  int pipe = 0;
  const char* input = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "pipe:0") == 0) pipe = 1;
    if (strcmp(argv[i], "-i") == 0 && i + 1 < argc && !input && strncmp(argv[i + 1], "file:", 5) == 0)
      input = FileName(argv[i + 1]);
  }
  if (argc < 2) return 2;
  FILE* out = fopen(FileName(argv[argc - 1]), "wb");
  if (!out) return 3;
  if (pipe) {
    _setmode(0, _O_BINARY);
    static char buffer[1 << 16];
    unsigned long long total = 0;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
    fprintf(out, "pictures %llu\n", total);
  } else if (input) {
    FILE* in = fopen(input, "rb");
    if (!in) return 4;
    int c;
    while ((c = fgetc(in)) != EOF) fputc(c, out);
    fclose(in);
  }
  return fclose(out) == 0 ? 0 : 5;
}
