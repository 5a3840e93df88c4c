#include "zod/train.h"

CTRAIN::CTRAIN() : app_(nullptr) {}

CTRAIN::~CTRAIN() {}

void CTRAIN::Initialization(COrvaControlApp* app) { app_ = app; }
