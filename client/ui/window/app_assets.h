#pragma once

#include <QPixmap>
#include <QString>

namespace vesk {

// The engine's asset folder ("data/assets" beside the runner), set by the app's entry. Event-loop thread.
void setAppAssetFolder(const QString &folder);
QString appAssetFolder();
// The file of an asset path under the asset folder ("icon/icon.png").
QString appAssetPath(const QString &relativePath);

// The app's icon at `size` logical pixels: the asset drawn at that size ("icon/icon-<pixels>.png") or else
// "icon/icon.png" scaled, when one loads; otherwise the drawn mark (a rounded accent square with a white "V").
QPixmap appIconPixmap(int size);

} // namespace vesk
