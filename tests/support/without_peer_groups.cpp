// without_peer_groups COMMAND [ARG...]: runs COMMAND with
// getsockopt(SO_PEERGROUPS) refused (ENOPROTOOPT), as kernels before 4.13
// refuse it. The arm64 programs run under qemu-aarch64 through it: qemu's
// user mode (7.2 and 10.0 at least) hands the kernel room for one group
// alone and never passes on how much room the answer needs, so sd-bus, which
// asks for the bus's groups as it connects and tries again while the room is
// too small, would never connect for a user in more than one group. sd-bus
// goes on without them where the kernel has no such option.
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		fputs("usage: without_peer_groups COMMAND [ARG...]\n", stderr);
		return 2;
	}
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
	int rc = filter ? seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOPROTOOPT), SCMP_SYS(getsockopt), 2,
	                                   SCMP_A1(SCMP_CMP_EQ, SOL_SOCKET), SCMP_A2(SCMP_CMP_EQ, SO_PEERGROUPS))
	                : -ENOMEM;
	if (rc == 0)
		rc = seccomp_load(filter);
	if (rc != 0) {
		fprintf(stderr, "without_peer_groups: cannot load the filter: %s\n", strerror(-rc));
		return 127;
	}
	seccomp_release(filter);
	execvp(argv[1], argv + 1);
	fprintf(stderr, "without_peer_groups: %s: %s\n", argv[1], strerror(errno));
	return 127;
}
