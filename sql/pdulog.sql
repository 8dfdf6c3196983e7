-- pdulog: the protocol data units of connectors that log them to the
-- database (LOGPDUDB, alias PDULOGDB), and the connection lines around them,
-- in the database of the profile the general DBPROFILE names. vornd never
-- creates this table.
--
-- Load it once into that database (with TABLE_PREFIX set, rename the table
-- to the prefix followed by "pdulog" first):
--     mariadb -u USER -p DBNAME < sql/pdulog.sql
CREATE TABLE IF NOT EXISTS pdulog (
  logid BIGINT NOT NULL AUTO_INCREMENT,
  created DATETIME NOT NULL,           -- local wall-clock time of the row
  msecs INTEGER NOT NULL DEFAULT 0,    -- milliseconds within that second
  rw CHAR(1) NOT NULL,                 -- R: read from the peer, W: written to it
  connector VARCHAR(255) NOT NULL,
  instance INTEGER NOT NULL,
  operation MEDIUMTEXT NOT NULL,       -- the driver's operation text or a connection line
  trn INTEGER,                         -- transaction number, when the protocol has one
  status INTEGER,                      -- status of a response, when it has one
  pdu MEDIUMBLOB,                      -- the PDU bytes as read or written
  PRIMARY KEY (logid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
