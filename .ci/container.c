/* Runs a command as a default container engine would: without the
 * capabilities such an engine drops (CAP_SYS_ADMIN, CAP_SYS_PTRACE...) and
 * under a seccomp profile that refuses unshare, setns and mount with EPERM
 * and clone3 with ENOSYS.
 *
 *   container COMMAND [ARG...]        (as root) */
#include <errno.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARCH AUDIT_ARCH_AARCH64
#else
#error "add this machine's audit architecture"
#endif

/* Expands to two instructions, and needs the system call number already loaded in the accumulator.
   On a match the jump offset is 0 and the return follows; otherwise offset 1 skips the return and
   the next test runs. */
#define REFUSE(nr, err)                                                                            \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1),                                               \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err))

/* The capabilities a default container keeps. */
static const int kept[] = {
    CAP_CHOWN,   CAP_DAC_OVERRIDE, CAP_FSETID,           CAP_FOWNER,
    CAP_MKNOD,   CAP_NET_RAW,      CAP_SETGID,           CAP_SETUID,
    CAP_SETFCAP, CAP_SETPCAP,      CAP_NET_BIND_SERVICE, CAP_SYS_CHROOT,
    CAP_KILL,    CAP_AUDIT_WRITE,
};

/* Reads errno, so call it straight after the call that failed. It returns the exit status instead
   of exiting, so main must return its result. */
static int die(const char *what)
{
    fprintf(stderr, "container: %s: %s\n", what, strerror(errno));
    return 125;
}

int main(int argc, char **argv)
{
    /* The architecture is tested first because system call numbers mean different calls on
       different machines. A match jumps over the kill. */
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        REFUSE(__NR_unshare, EPERM),
        REFUSE(__NR_setns, EPERM),
        REFUSE(__NR_mount, EPERM),
        REFUSE(__NR_clone3, ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (argc < 2) {
        fprintf(stderr, "usage: container COMMAND [ARG...]\n");
        return 2;
    }
    /* Comes before the capabilities go: without no_new_privs, installing a filter needs
       CAP_SYS_ADMIN, which is not kept. The filter stays in force across execvp. */
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return die("seccomp");

    struct __user_cap_data_struct caps[2] = {{0}};
    for (size_t i = 0; i < sizeof kept / sizeof kept[0]; ++i) {
        /* Each element holds 32 capabilities: CAP_SETFCAP, number 31, sets bit 31 of caps[0]. */
        caps[kept[i] / 32].effective |= 1u << (kept[i] % 32);
        caps[kept[i] / 32].permitted |= 1u << (kept[i] % 32);
    }
    /* The read fails past the kernel's last capability, which ends the loop. Without these drops,
       root would regain the capabilities at execvp, whatever capset had cleared. */
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap) >= 0; ++cap) {
        const unsigned bit = 1u << (cap % 32);
        if ((caps[cap / 32].permitted & bit) == 0 && prctl(PR_CAPBSET_DROP, cap) != 0)
            return die("drop a capability from the bounding set");
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capset, &header, caps) != 0)
        return die("capset");

    /* Returns only on failure. */
    execvp(argv[1], argv + 1);
    return die(argv[1]);
}
