// Part of the object library that the static library takes in.
int base_value() { return 1; }
