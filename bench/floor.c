/* The least any run can do: read /proc/net/netstat and write the copy. */
#include <fcntl.h>
#include <unistd.h>

int main(void)
{
    static char buf[1 << 16];
    size_t size = 0;
    ssize_t n;
    int in = open("/proc/net/netstat", O_RDONLY);
    if (in < 0)
        return 1;
    while ((n = read(in, buf + size, sizeof buf - size)) > 0)
        size += (size_t)n;
    close(in);
    int out = open("netstat.old", O_WRONLY | O_CREAT | O_TRUNC, 0777);
    if (out < 0 || write(out, buf, size) != (ssize_t)size)
        return 1;
    return close(out) != 0;
}
