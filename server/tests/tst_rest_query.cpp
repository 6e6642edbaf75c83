/*
 * Unit tests for the REST query parser: select lists, filter values, `or`/`and` logic trees, order
 * terms, whole query strings with embedded scopes, and quoted name lists. Each parse call fills an
 * output argument and returns an optional error, where empty means success and a value carries a
 * `message`. Data-driven pairs set inputs in `_data` slots and compare with `QCOMPARE`. `describe`
 * flattens a parsed select tree to a string so whole shapes compare in one step.
 */
#include "RestQuery.h"

#include <QTest>

using namespace kivo::backend::rest;

// Renders a parsed select list back to a compact form so a table of cases can compare shapes.
static QString describe(const QList<SelectItem> &items)
{
    QStringList parts;
    for (const auto &item : items) {
        // A column renders as `outputName=name`, then each path step as `->` or `->>` for a text
        // step, then `::cast`. For example `n:details->a->>b` becomes `n=details->a->>b`.
        switch (item.kind) {
        case SelectItem::Kind::Star:
            parts.append(QStringLiteral("*"));
            break;
        case SelectItem::Kind::Column: {
            QString s = item.column.name;
            for (const auto &step : item.column.path)
                s += (step.asText ? QStringLiteral("->>") : QStringLiteral("->")) + step.key;
            if (!item.cast.isEmpty())
                s += QStringLiteral("::") + item.cast;
            parts.append(item.outputName() + u'=' + s);
            break;
        }
        case SelectItem::Kind::Embed:
            // An embed renders as `outputName=relation`, then optional `!hint` and `!inner`, then
            // its children in parentheses, built recursively.
            parts.append(item.outputName() + u'=' + item.relation + (item.hint.isEmpty() ? QString() : u'!' + item.hint)
                         + (item.inner ? QStringLiteral("!inner") : QString()) + u'(' + describe(item.children) + u')');
            break;
        }
    }
    return parts.join(u',');
}

class TestRestQuery : public QObject
{
    Q_OBJECT

private slots:
    void select_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // In the expected strings an item with no alias shows its own name as the output name, as
        // in `order_items=order_items(*)`.
        QTest::newRow("star") << "*" << "*";
        QTest::newRow("order lines") << "*,order_items(*)" << "*,order_items=order_items(*)";
        QTest::newRow("table number") << "*,tables(table_number)" << "*,tables=tables(table_number=table_number)";
        QTest::newRow("three levels")
            << "*,categories(default_name),item_modifier_groups(modifier_group_id,sort_order,modifier_groups(id,name,modifier_options(id,name)))"
            << "*,categories=categories(default_name=default_name),item_modifier_groups=item_modifier_groups(modifier_group_id=modifier_group_id,sort_order=sort_order,modifier_groups=modifier_groups(id=id,name=name,modifier_options=modifier_options(id=id,name=name)))";
        QTest::newRow("alias hint inner") << "t:tables!orders_table_id_fkey!inner(id)" << "t=tables!orders_table_id_fkey!inner(id=id)";
        QTest::newRow("json path and cast") << "n:details->a->>b,total::text" << "n=details->a->>b,total=total::text";
        // The quotes are stripped, and the inner space is kept in both the name and the output
        // name.
        QTest::newRow("quoted name") << "\"odd name\"" << "odd name=odd name";
    }
    void select()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QList<SelectItem> items;
        const auto error = parseSelect(input, items);
        // No error means success; on failure the parser's message is printed.
        QVERIFY2(!error, qPrintable(error ? error->message : QString()));
        QCOMPARE(describe(items), expected);
    }

    void hostileSelectRefused_data()
    {
        QTest::addColumn<QString>("input");
        // Each row must produce an error: a statement separator, a comment marker, an unclosed
        // parenthesis, a parenthesised subquery, and a name followed by call-like parentheses and
        // trailing text.
        QTest::newRow("statement") << "id;drop table orders";
        QTest::newRow("comment") << "id--";
        QTest::newRow("unbalanced") << "*,order_items(*";
        QTest::newRow("subquery") << "(select 1)";
        QTest::newRow("function call") << "pg_sleep(1)x";
    }
    void hostileSelectRefused()
    {
        QFETCH(QString, input);
        QList<SelectItem> items;
        QVERIFY2(parseSelect(input, items).has_value(), "a hostile select list must not parse");
    }

    void filter_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("op");
        QTest::addColumn<bool>("negate");
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("operand");
        // The operator is the text before the first dot, after an optional `not.`. The operand
        // keeps the rest, dots included, so `eq.a.b.c` gives `a.b.c`. An `in` list splits on
        // commas outside double quotes, a backslash escapes a quote, and the operand keeps the raw
        // parenthesised text. `is.NULL` is stored as `null`.
        QTest::newRow("eq") << "eq.PENDING" << "eq" << false << QStringList() << "PENDING";
        QTest::newRow("eq keeps dots") << "eq.a.b.c" << "eq" << false << QStringList() << "a.b.c";
        QTest::newRow("not gt") << "not.gt.5" << "gt" << true << QStringList() << "5";
        QTest::newRow("in plain") << "in.(a,b)" << "in" << false << QStringList{"a", "b"} << "(a,b)";
        QTest::newRow("in quoted comma") << "in.(\"a,b\",c)" << "in" << false << QStringList{"a,b", "c"} << "(\"a,b\",c)";
        QTest::newRow("in escaped quote") << "in.(\"x\\\"y\")" << "in" << false << QStringList{"x\"y"} << "(\"x\\\"y\")";
        QTest::newRow("is null") << "is.NULL" << "is" << false << QStringList() << "null";
    }
    void filter()
    {
        QFETCH(QString, value);
        QFETCH(QString, op);
        QFETCH(bool, negate);
        QFETCH(QStringList, list);
        QFETCH(QString, operand);
        FilterNode node;
        // The column is fixed to `status`, so only the value part varies.
        const auto error = parseFilterValue(QStringLiteral("status"), value, node);
        QVERIFY2(!error, qPrintable(error ? error->message : QString()));
        QCOMPARE(node.condition.op, op);
        QCOMPARE(node.condition.negate, negate);
        QCOMPARE(node.condition.list, list);
        QCOMPARE(node.condition.value, operand);
    }

    void badFilterRefused_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");
        // Refused rows: an unknown operator, a value with no operator, `is` followed by text that
        // is not one of its accepted values, `in` without parentheses, and column names containing
        // a quote or a space.
        QTest::newRow("unknown operator") << "status" << "sleep.1";
        QTest::newRow("no operator") << "status" << "PENDING";
        QTest::newRow("is with text") << "status" << "is.1 or 1=1";
        QTest::newRow("in without list") << "status" << "in.a,b";
        QTest::newRow("column with quote") << "status\"x" << "eq.1";
        QTest::newRow("column with space") << "status or 1" << "eq.1";
    }
    void badFilterRefused()
    {
        QFETCH(QString, column);
        QFETCH(QString, value);
        FilterNode node;
        QVERIFY(parseFilterValue(column, value, node).has_value());
    }

    void logicTree()
    {
        FilterNode node;
        // With these flags the root comes back as an `Or` node with three children. The second
        // child is negated, the third is a nested `And`, and its quoted `"y,z"` stays one list
        // entry.
        QVERIFY(!parseLogic(true, false, QStringLiteral("(a.eq.1,not.b.is.null,and(c.gt.2,d.in.(x,\"y,z\")))"), node));
        QCOMPARE(node.kind, FilterNode::Kind::Or);
        QCOMPARE(node.children.size(), 3);
        QVERIFY(node.children.at(1).condition.negate);
        QCOMPARE(node.children.at(2).kind, FilterNode::Kind::And);
        QCOMPARE(node.children.at(2).children.at(1).condition.list, (QStringList{"x", "y,z"}));
    }

    void orderTerms()
    {
        QList<OrderTerm> terms;
        // `created_at.desc` is descending, `total.asc.nullslast` sets `nullsFirst` to false, and a
        // bare `name` is ascending.
        QVERIFY(!parseOrder(QStringLiteral("created_at.desc,total.asc.nullslast,name"), terms));
        QCOMPARE(terms.size(), 3);
        QVERIFY(terms.at(0).descending);
        QCOMPARE(terms.at(1).nullsFirst, std::optional<bool>(false));
        QVERIFY(!terms.at(2).descending);
        // A term with trailing `;drop` must be refused.
        QVERIFY(parseOrder(QStringLiteral("created_at.desc;drop"), terms).has_value());
    }

    void embeddedScopes()
    {
        // Keys prefixed `order_items.` belong to the embedded `order_items` scope; unprefixed `id`
        // and `limit` belong to the top scope. Each scope must get exactly its own filter, order
        // and limit.
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("select"), QStringLiteral("*,order_items(*)"));
        q.addQueryItem(QStringLiteral("order_items.status"), QStringLiteral("eq.READY"));
        q.addQueryItem(QStringLiteral("order_items.order"), QStringLiteral("name.desc"));
        q.addQueryItem(QStringLiteral("order_items.limit"), QStringLiteral("2"));
        q.addQueryItem(QStringLiteral("id"), QStringLiteral("eq.1"));
        q.addQueryItem(QStringLiteral("limit"), QStringLiteral("5"));
        ParsedQuery parsed;
        QVERIFY(!parseQuery(q, parsed));
        QCOMPARE(parsed.top.filters.size(), 1);
        QCOMPARE(parsed.top.limit, std::optional<qint64>(5));
        const Scope scope = parsed.embedded.value(QStringLiteral("order_items"));
        QCOMPARE(scope.filters.size(), 1);
        QCOMPARE(scope.order.size(), 1);
        QCOMPARE(scope.limit, std::optional<qint64>(2));
    }

    void nameLists()
    {
        // Double quotes around names are removed; unquoted lists split on commas unchanged.
        QCOMPARE(splitNameList(QStringLiteral("\"item_id\",\"language_code\"")), (QStringList{"item_id", "language_code"}));
        QCOMPARE(splitNameList(QStringLiteral("category_id,language_code")), (QStringList{"category_id", "language_code"}));
    }
};

QTEST_GUILESS_MAIN(TestRestQuery)
#include "tst_rest_query.moc"
