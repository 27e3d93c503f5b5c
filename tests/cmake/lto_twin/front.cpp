// The library on top; it sees the definition its dependency publishes.
#ifndef LATE_ANSWER
#error "the definition added to core after its twin was made did not reach front's twin"
#endif
int core_value();
int late_value();
int front_value() { return core_value() + late_value() * 100; }
