// The image around the instruction mixes: the host calls them one by one,
// main only waits.
extern "C" int main(void) {
    for (;;) {
    }
}
