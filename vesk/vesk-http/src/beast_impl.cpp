// The one translation unit that compiles Boost.Beast's implementation
// (BOOST_BEAST_SEPARATE_COMPILATION keeps it out of every other file).
#include <boost/beast/src.hpp>
