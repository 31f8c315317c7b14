// The dynamic library's application object: one static instance, no behaviour of its own.
#pragma once

class CQuorvantisApp {
  public:
    CQuorvantisApp() = default;
};

extern CQuorvantisApp theApp;
