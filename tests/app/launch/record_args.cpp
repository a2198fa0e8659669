// Stands in for the relaunched program: writes its arguments, one per line, and the descriptors
// it got beyond the standard three, to the file named by KVR_RECORD_ARGS.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  const char *path = getenv("KVR_RECORD_ARGS");
  if (!path) return 2;
  int extra = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.' && atoi(e->d_name) > 2) extra++;
    closedir(d);
  }
  FILE *f = fopen(path, "w");
  if (!f) return 3;
  for (int i = 0; i < argc; i++) fprintf(f, "%s\n", argv[i]);
  fprintf(f, "extra descriptors: %d\n", extra - 1);  // less the one listing the folder
  fclose(f);
  return 0;
}
