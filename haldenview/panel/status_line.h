// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's status line: the newest message of the driver library, in the
// free corner below the A/D table, so that the panel's fixed layout stays as
// it is. The text is wrapped over the lines that fit, at spaces where it
// can be and anywhere in a long file name, and cut short with an ellipsis
// where it does not fit; its tooltip holds it whole.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

namespace halden {

class StatusLine : public QWidget {
 public:
  explicit StatusLine(QWidget *parent);

  // The tooltip holds the text whole, or the longer one given.
  void setText(const QString &text, const QString &whole = {});
  const QString &text() const { return text_; }
  // The lines shown, as laid out for the present width and font.
  QStringList shownLines() const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QString text_;
};

}  // namespace halden
