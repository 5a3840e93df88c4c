#include "registry/device.h"

CDevice::CDevice() : app_(nullptr) {}

CDevice::~CDevice() {}

void CDevice::Initialization(COrvaControlApp* app) { app_ = app; }
