#include "ui/method_options.h"

#include "optim/search_method.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

MethodOptions::MethodOptions(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("methodOptions"));
    form = new QFormLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->setLabelAlignment(Qt::AlignRight);
}

void MethodOptions::build(const QString& methodKey) {
    for (const Field& f : fields) {
        form->removeRow(f.edit); // deletes the label and the field
    }
    fields.clear();
    shownMethod = methodKey;
    const search::Method* m = search::find(methodKey);
    if (!m)
        return;
    for (const search::Key& k : m->keys) {
        Field f;
        f.key = k.key;
        f.label = new QLabel(k.key + QLatin1Char('='), this);
        f.label->setObjectName(QStringLiteral("methodOptionLabel_") + k.key);
        f.edit = new QLineEdit(this);
        f.edit->setObjectName(QStringLiteral("methodOption_") + k.key);
        f.edit->setFixedWidth(65);
        f.edit->setPlaceholderText(k.defaultValue);
        const QString tip = QStringLiteral("%1 (%2= on the command line; empty: the default%3)")
                                .arg(k.help, k.key,
                                     k.defaultValue.isEmpty()
                                         ? QString()
                                         : QStringLiteral(", ") + k.defaultValue);
        f.edit->setToolTip(tip);
        f.label->setToolTip(tip);
        const QString key = k.key;
        QLineEdit* edit = f.edit;
        connect(edit, &QLineEdit::editingFinished, this, [this, key, edit] {
            if (!edit->isModified())
                return;
            edit->setModified(false);
            emit edited(key, edit->text().trimmed());
        });
        form->addRow(f.label, f.edit);
        fields.append(f);
    }
}

void MethodOptions::showSettings(const CalibrationSettings& settings) {
    const search::Method& m = search::chosen(settings);
    if (m.key != shownMethod)
        build(m.key);
    for (const Field& f : fields) {
        if (f.edit->isModified())
            continue; // being typed in
        for (const search::Key& k : m.keys)
            if (k.key == f.key && f.edit->text() != search::shownOption(settings, k))
                f.edit->setText(search::shownOption(settings, k));
    }
}

QLineEdit* MethodOptions::field(const QString& key) const {
    for (const Field& f : fields)
        if (f.key == key)
            return f.edit;
    return nullptr;
}
