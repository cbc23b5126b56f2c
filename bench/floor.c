/* The floor for a run of wordgen: the least any program can do for the same
 * result, a process that creates input.txt and writes 1,500 short decimal
 * lines, about as much text as wordgen writes, with a single write. */
#include <fcntl.h>
#include <unistd.h>

int main(void) {
  static char text[1500 * 6];
  char* end = text;
  for (int i = 0; i < 1500; ++i) {
    int number = 10000 + 13 * i;
    for (int divisor = 10000; divisor > 0; divisor /= 10)
      *end++ = (char)('0' + number / divisor % 10);
    *end++ = '\n';
  }
  int fd = open("input.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0 || write(fd, text, (size_t)(end - text)) != end - text) return 1;
  return close(fd) != 0;
}
