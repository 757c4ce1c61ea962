// Does nothing: the start-up and exit cost of a C++ program on this machine.
int main() { return 0; }
