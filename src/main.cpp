#include <cstdio>

int main() {
    std::puts("Kordo书籍制作");
    return 0;
}
