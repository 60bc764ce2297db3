#include "plant/plant/plant.h"

int main() { return plant::Run(); }
