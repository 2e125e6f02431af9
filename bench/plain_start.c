/* The start-up floor: a plain C program that prints one line, to hold `quillmore --version`
   against. */
#include <stdio.h>

int main(void) {
  puts("plain 0.0.1");
  return 0;
}
