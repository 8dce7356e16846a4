/*
 * Shows instrument records in a table view by building a fresh model on each call, swapping it in
 * and then deleting the one it replaces.
 */
#include "panel/device_table.h"

#include "panel/settings_text.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QTableView>

void show_device_table(QTableView* view, const std::vector<ResourceInfo>& records) {
    auto* model = new QStandardItemModel(static_cast<int>(records.size()), 3, view);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("品牌"), QStringLiteral("设备型号"), QStringLiteral("设备序列号")});
    for (int row = 0; row < static_cast<int>(records.size()); ++row) {
        const ResourceInfo& record = records[row];
        int column = 0;
        for (const std::string* field : {&record.maker, &record.model, &record.serialNumber})
            model->setItem(row, column++, new QStandardItem(from_utf8(*field)));
    }

    // Both pointers are fetched before setModel(), after which the view no longer gives them out.
    // On a first call they are null, and deleting null does nothing.
    QAbstractItemModel* old_model = view->model();
    QItemSelectionModel* old_selection = view->selectionModel();
    view->setModel(model);
    // The view lets go of both but deletes neither.
    delete old_selection;
    delete old_model;

    QHeaderView* header = view->horizontalHeader();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Stretch);
}
