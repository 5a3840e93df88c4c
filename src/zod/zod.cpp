#include "zod/zod.h"

CZOD::CZOD() : app_(nullptr) {}

CZOD::~CZOD() {}

void CZOD::Initialization(COrvaControlApp* app) { app_ = app; }
