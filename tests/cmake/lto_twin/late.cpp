// A source added to the library after its twin was made.
int late_value() { return LATE_ANSWER; }
