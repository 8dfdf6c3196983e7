-- Failed-destination tracking (FAIL_DESTADDR_MAX): one row per destination
-- that failed, from its first failure to its next delivery. Create it in the
-- database of the global DBPROFILE; with a TABLE_PREFIX, prefix the table
-- name (and the index name) with it.
CREATE TABLE IF NOT EXISTS failed_addresses (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `destaddr` VARCHAR (255) NOT NULL,
  `failure_count` TINYINT UNSIGNED default 1 NOT NULL,
  `next_delay` INTEGER UNSIGNED default 900 NOT NULL,
  `retry_after` DATETIME NOT NULL,
  PRIMARY KEY(id),
  UNIQUE unique_failed_addresses_destaddr (destaddr)
);
