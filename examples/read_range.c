/* Prints bytes OFFSET .. OFFSET+LENGTH-1 of the file that an archive
 * restores, reading only the part of the archive that holds them.
 *
 *   read_range ARCHIVE OFFSET LENGTH
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorn.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ARCHIVE OFFSET LENGTH\n", argv[0]);
    return 2;
  }
  const unsigned long long offset = strtoull(argv[2], NULL, 10);
  const size_t length = (size_t)strtoull(argv[3], NULL, 10);

  vorn_reader* reader = NULL;
  vorn_status status = vorn_reader_open(argv[1], &reader);
  if (status != VORN_OK) {
    fprintf(stderr, "%s: %s%s%s\n", argv[1], vorn_status_text(status),
            status == VORN_ERROR_IO ? ": " : "", status == VORN_ERROR_IO ? strerror(errno) : "");
    return 1;
  }
  printf("restored size: %llu bytes\n", (unsigned long long)vorn_reader_size(reader));

  unsigned char* bytes = malloc(length > 0 ? length : 1);
  if (bytes == NULL) {
    vorn_reader_close(reader);
    return 1;
  }
  status = vorn_reader_read(reader, offset, bytes, length);
  if (status == VORN_OK) {
    fwrite(bytes, 1, length, stdout);
    putchar('\n');
  } else {
    fprintf(stderr, "bytes %llu+%zu: %s\n", offset, length, vorn_status_text(status));
  }
  free(bytes);
  vorn_reader_close(reader);
  return status == VORN_OK ? 0 : 1;
}
