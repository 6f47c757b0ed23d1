#ifndef KELMO_DB_POOL_H
#define KELMO_DB_POOL_H

namespace kelmo::db { class DbPool; }

#endif
