// Asio's TLS functions that are not templates; the rest of Asio is in tb_asio.
#include <boost/asio/ssl/impl/src.hpp>
