// Keeps the application library non-empty until its first sources land.
namespace kordo::app {}
