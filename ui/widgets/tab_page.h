#pragma once
// The four pages of the main window's tab control: a common base and the factories that make
// them, so that each page plugs in without the main window knowing it.
#include <QWidget>
#include <array>
#include <functional>

#include "ui/widgets/app_context.h"

namespace zelvikui {

class TabPage : public QWidget {
    Q_OBJECT
public:
    TabPage(QWidget* tabControl, AppContext& context, const QString& windowText);
    // Called each time the page is brought to the front (not at creation).
    virtual void PageShown() {}
    AppContext& Context() const { return context_; }

private:
    AppContext& context_;
};

// A page not built yet: its window text and nothing else.
class PlaceholderPage : public TabPage {
    Q_OBJECT
public:
    using TabPage::TabPage;
};

using PageFactory = std::function<TabPage*(QWidget* tabControl, AppContext& context)>;

// In tab order: main, details, configuration, info.
struct PageFactories {
    std::array<PageFactory, 4> pages;
};

// The main, details, configuration and info pages.
PageFactories DefaultPageFactories();

}  // namespace zelvikui
