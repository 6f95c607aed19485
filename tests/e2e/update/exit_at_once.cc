// A program that fails at once, packed as a release that cannot start.
int main() { return 1; }
