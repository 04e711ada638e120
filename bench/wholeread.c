/* The least a whole read of netstat.old needs: one buffer sized from fstat,
 * filled once. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(void)
{
    struct stat st;
    int fd = open("netstat.old", O_RDONLY);
    if (fd < 0 || fstat(fd, &st) != 0)
        return 1;
    char *buf = malloc((size_t)st.st_size + 1);
    size_t size = 0;
    ssize_t n;
    while (buf && (n = read(fd, buf + size, (size_t)st.st_size + 1 - size)) > 0)
        size += (size_t)n;
    close(fd);
    return buf == NULL || size != (size_t)st.st_size;
}
