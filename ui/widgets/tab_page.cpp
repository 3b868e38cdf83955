/*
 * Gives every page its tab control as parent and the shared context, and fills the default
 * factories in tab order: main, details, configuration, info.
 */
#include "ui/widgets/tab_page.h"

#include "ui/widgets/config_page.h"
#include "ui/widgets/details_page.h"
#include "ui/widgets/info_page.h"
#include "ui/widgets/main_page.h"

namespace zelvikui {

TabPage::TabPage(QWidget* tabControl, AppContext& context, const QString& windowText)
    : QWidget(tabControl), context_(context) {
    setWindowTitle(windowText);
}

PageFactories DefaultPageFactories() {
    PageFactories factories;
    // Each factory makes a new page parented to the tab control, which then owns and deletes it
    // under Qt's parent rule.
    factories.pages[0] = [](QWidget* tabs, AppContext& context) -> TabPage* { return new MainPage(tabs, context); };
    factories.pages[1] = [](QWidget* tabs, AppContext& context) -> TabPage* {
        return new DetailsPage(tabs, context);
    };
    factories.pages[2] = [](QWidget* tabs, AppContext& context) -> TabPage* {
        return new ConfigPage(tabs, context);
    };
    factories.pages[3] = [](QWidget* tabs, AppContext& context) -> TabPage* {
        return new InfoPage(tabs, context);
    };
    return factories;
}

}  // namespace zelvikui
