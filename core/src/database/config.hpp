#pragma once
// The shared records the connectors take and give, under the names the
// connector code uses.

#include "models/command.hpp"
#include "models/connection_config.hpp"
#include "models/db_type.hpp"

namespace tarnwell::database {

using models::ColumnInfo;
using models::ConnectionConfig;
using models::ConnectionTestResult;
using models::DbType;
using models::TableInfo;

}  // namespace tarnwell::database
