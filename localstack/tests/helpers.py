"""Prompts and logical-table JSON in the shape the semantic agent sends them."""

import json

SYSTEM_MESSAGE = {
    "role": "system",
    "content": "You are an assistant that's an expert in data modeling and SQL, "
    "and are working to understand a customer environment.",
}

PRIMARY_KEY_PROMPT = (
    "Given the following information about a logical table, determine the primary key column(s).\n"
    "There will typically be one primary key column, but there may be multiple if the table has a composite "
    "primary key. There will always be at least one primary key column.\n"
    "Columns that are foreign keys to other tables are usually not part of the primary key. In other words, "
    "we're looking for the columns that uniquely identify each row in the table - the grain of the table.\n"
    "The primary key column name(s) must be valid column names in the logical table.\n"
    "\n"
    "This information will be used to ensure that the table is used correctly in SQL queries.\n"
    "\n"
    "<logical_table>\n"
    "{logical_table}\n"
    "</logical_table>\n"
    "\n"
    "When unsure, pick the most likely candidates. Respond with only the column names, and no other text.\n"
)

RELATIONSHIP_PROMPT = (
    "Given the following two tables, your goal is to understand the data modeling relationship between them.\n"
    "You'll be given a number of example SQL statements that join the two tables.\n"
    "\n"
    "The extracted relationship information will serve as documentation for how other users should join "
    "the two tables.\n"
    "\n"
    "The left and right table names should correspond to table names in the logical_tables section.\n"
    "The left/right columns should also reference column names in the respective logical tables.\n"
    "For many-to-one relationships, the left table should be the many side of the relationship. For one-to-one "
    "relationships, the left table should be the first table listed.\n"
    "Be sure to include any additional usage notes in the description.\n"
    "\n"
    "<logical_tables>\n"
    "{tables}\n"
    "</logical_tables>\n"
    "\n"
    "<example_sqls>\n"
    "{example_sqls}\n"
    "</example_sqls>\n"
    "\n"
)


def column(name, data_type="NUMBER", description=None):
    return {
        "name": name,
        "synonyms": None,
        "description": description,
        "expr": name,
        "data_type": data_type,
        "unique": None,
        "sample_values": None,
    }


def logical_table(name, dimensions=(), time_dimensions=(), facts=(), primary_key=None):
    return {
        "name": name,
        "description": f"The {name} table {{with braces}}",
        "base_table": {"database": "quendal", "schema": "analytics", "table": name},
        "primary_key": None if primary_key is None else {"columns": list(primary_key)},
        "dimensions": [column(c, "VARCHAR") for c in dimensions] or None,
        "time_dimensions": [column(c, "DATE") for c in time_dimensions] or None,
        "facts": [column(c) for c in facts] or None,
        "metrics": None,
        "filters": None,
    }


def primary_key_messages(table):
    prompt = PRIMARY_KEY_PROMPT.format(logical_table=json.dumps(table, indent=2))
    return [dict(SYSTEM_MESSAGE), {"role": "user", "content": prompt}]


def relationship_messages(tables, example_sqls=()):
    examples = "\n".join(f"<example_sql>{sql}</example_sql>" for sql in example_sqls)
    prompt = RELATIONSHIP_PROMPT.format(tables=json.dumps(tables, separators=(",", ":")), example_sqls=examples)
    return [dict(SYSTEM_MESSAGE), {"role": "user", "content": prompt}]
