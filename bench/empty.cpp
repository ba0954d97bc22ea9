// The size floor: a program that does nothing, built with the same toolchain
// and flags as lullprobe and argmirror.
int main()
{
	return 0;
}
