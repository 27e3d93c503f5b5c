// Passes only when every source of every twin was compiled and linked in.
int front_value();
int main() { return front_value() == 4211 ? 0 : 1; }
