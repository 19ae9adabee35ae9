"""Odd arguments to the item-record conversion raise ordinary Python errors:
never a crash, never a SystemError."""

import types

import pytest
from sqlalchemy import select

import tavelo_sync_agent.crud.parcelings as parcelings
from parcelings_support import add_items, make_source
from tavelo_sync_agent.models import Parcelings


class Row:
    """A stand-in for an item row: the given attributes, and a __table__
    made afresh at each access (a property, so only the reader holds it)."""

    def __init__(self, columns, **values):
        self.__dict__.update(values)
        self._columns = columns

    @property
    def __table__(self):
        return types.SimpleNamespace(columns=self._columns)


class Failing:
    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error


def column(key):
    return types.SimpleNamespace(key=key)


async def test_a_table_computed_on_access_converts_like_the_row(session):
    source_id = await make_source(session)
    (item_id,) = await add_items(session, source_id, {"sync_record": {"tasks": [1]}})
    row = (await session.execute(select(Parcelings).where(Parcelings.id == item_id))).scalar_one()
    values = {c.key: getattr(row, c.key) for c in Parcelings.__table__.columns}
    stand_in = Row(list(Parcelings.__table__.columns), sync_source=row.sync_source, **values)
    assert parcelings._item_to_schema(stand_in) == parcelings._item_to_schema(row)


@pytest.mark.parametrize(
    "orm, error",
    [
        (None, AttributeError),
        (object(), AttributeError),
        (Failing(LookupError("no table")), LookupError),
        (Row(5), TypeError),
        (Row([object()]), AttributeError),
        (Row([column("id")], sync_source=None), AttributeError),
        (Row([column("id")], id=Failing(KeyError("id")), sync_source=Failing(KeyError("source"))), KeyError),
        (Row([column("unknown")], unknown=1, sync_source=None), ValueError),
    ],
    ids=["none", "no-table", "table-raises", "columns-not-iterable", "column-without-key", "missing-value",
         "odd-values", "unknown-field"],
)
def test_odd_rows_raise_python_errors(orm, error):
    with pytest.raises(error):
        parcelings._item_to_schema(orm)


def test_a_failing_truth_of_include_sync_record_raises_it():
    class Undecided:
        def __bool__(self):
            raise ArithmeticError("undecided")

    with pytest.raises(ArithmeticError):
        parcelings._item_to_schema(Row([]), Undecided())
