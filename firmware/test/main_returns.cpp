// Linked into a test image only: a main that returns at once, with nothing
// of its own in RAM.
extern "C" int main(void) {
    return 0;
}
