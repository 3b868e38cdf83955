#pragma once
// The maker's logo beside "Developed by" on the info page: 61 x 18, its background in the key colour.
#include <QImage>

namespace zelvikui {

QImage MakeMakerLogo();

}  // namespace zelvikui
