#include <cstdio>

int main() {
    std::puts(CORVANE_VERSION);
    return 0;
}
