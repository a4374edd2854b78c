#include <cstdio>

int main()
{
    std::printf("Tollenbrook %s\n", TB_VERSION);
    return 0;
}
