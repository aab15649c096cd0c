#include "manager/manager.h"
int main() { scsimgr::install(); return 0; }
