#pragma once

#include "client/core/state/provider.h"
#include "client/features/promotions/promotion.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace vesk {

class DesktopToolbar;
class PromotionRepository;
class ProviderContainer;

// Hands an address to the system's browser; false when it could not.
struct PromotionLinkOpener {
    std::function<bool(const QUrl &)> open;
};
// The system's URL launcher (QDesktopServices); tests put their own in its place.
extern const Provider<PromotionLinkOpener> promotionLinkOpenerProvider;

// The promotions page ("/promotion", "page-promotion"): the cached list of the page's language at once, then the fresh one.
// A request counter drops answers of superseded requests (a language change, a retry). A card's click opens
// its link; only http and https addresses reach the launcher. GUI thread only.
class PromotionScreen : public QWidget {
    Q_OBJECT
public:
    explicit PromotionScreen(ProviderContainer &container, QWidget *parent = nullptr);

    // What the page shows; for tests.
    const std::optional<PromotionList> &promotions() const { return m_list; }
    bool hasError() const { return m_error; }
    QString language() const { return m_language.value_or(QString()); }

    // A click on the card at `index`.
    void open(int index);
    // The "Reload" button's action.
    QCoro::Task<> retry();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void followLanguage();
    QCoro::Task<> refresh();
    void render();
    void retranslate();

    std::shared_ptr<PromotionRepository> m_repository;
    std::shared_ptr<PromotionLinkOpener> m_opener;
    std::optional<PromotionList> m_list;
    std::optional<QString> m_language;
    bool m_error = false;
    quint64 m_requests = 0;

    DesktopToolbar *m_toolbar;
    QStackedWidget *m_states;
    QPushButton *m_reload;
    QLabel *m_empty;
    QWidget *m_cards;
    QVBoxLayout *m_cardColumn;
};

} // namespace vesk
