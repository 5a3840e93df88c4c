#include "vuma/vuma.h"

CVUMA::CVUMA() : app_(nullptr) {}

CVUMA::~CVUMA() {}

void CVUMA::Initialization(COrvaControlApp* app) { app_ = app; }
