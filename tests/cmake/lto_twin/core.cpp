// The static library's own source.
int base_value();
int core_value() { return base_value() + 10; }
