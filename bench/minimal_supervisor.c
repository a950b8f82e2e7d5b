/* The least a seccomp user-notification supervisor does per marked write,
 * for bench/supervised to measure vantorel's supervisor against:
 *
 *     minimal_supervisor PROGRAM [ARG...]
 *
 * runs PROGRAM (x86-64) with a filter that hands its write(2) calls on
 * descriptor 2 to this process, which receives each, reads the caller's
 * bytes, writes them between the markers in one write and replies with
 * the caller's count. Nothing else: no check that the descriptor is still
 * the terminal, no validity check of the notification, no frames (a write
 * over 64 KiB goes to the kernel), one thread; woken on the caller's
 * processor where the kernel can (6.6 and later), as vantorel is. It ends
 * as PROGRAM ends. */
#define _GNU_SOURCE
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/audit.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

static const char pre[] = "\033[31m", post[] = "\033[0m";
static pid_t child;

static void *wait_for_program(void *arg) {
  (void)arg;
  int status;
  while (waitpid(child, &status, 0) < 0) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

static int install_filter(void) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof code / sizeof code[0], code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;
  return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                      SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &prog);
}

static void send_fd(int channel, int fd) {
  char byte = 0, control[CMSG_SPACE(sizeof fd)];
  memset(control, 0, sizeof control);
  struct iovec part = {&byte, 1};
  struct msghdr msg = {.msg_iov = &part, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fd);
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(channel, &msg, 0) != 1)
    _exit(125);
}

static int receive_fd(int channel) {
  char byte, control[CMSG_SPACE(sizeof(int))];
  struct iovec part = {&byte, 1};
  struct msghdr msg = {.msg_iov = &part, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  if (recvmsg(channel, &msg, 0) != 1)
    return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
  return fd;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 125;
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return 125;
  child = fork();
  if (child == 0) {
    int listener = install_filter();
    if (listener < 0)
      _exit(125);
    send_fd(channel[1], listener);
    close(listener);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int listener = receive_fd(channel[0]);
  if (listener < 0)
    return 125;
  /* Since Linux 6.6: woken on the caller's processor, as vantorel asks. */
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  pthread_t waiter;
  pthread_create(&waiter, NULL, wait_for_program, NULL);
  struct seccomp_notif_sizes sizes;
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
    return 125;
  struct seccomp_notif *req = calloc(1, sizes.seccomp_notif);
  struct seccomp_notif_resp *resp = calloc(1, sizes.seccomp_notif_resp);
  static char frame[sizeof pre - 1 + 65536 + sizeof post - 1];
  for (;;) {
    memset(req, 0, sizes.seccomp_notif);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0)
      continue;
    memset(resp, 0, sizes.seccomp_notif_resp);
    resp->id = req->id;
    size_t len = (size_t)req->data.args[2];
    struct iovec local = {frame + sizeof pre - 1, len}, remote = {(void *)req->data.args[1], len};
    if (len == 0 || len > 65536 || process_vm_readv(req->pid, &local, 1, &remote, 1, 0) != (ssize_t)len) {
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      memcpy(frame, pre, sizeof pre - 1);
      memcpy(frame + sizeof pre - 1 + len, post, sizeof post - 1);
      size_t all = sizeof pre - 1 + len + sizeof post - 1;
      resp->val = write(2, frame, all) == (ssize_t)all ? (int64_t)len : -1;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
  }
}
